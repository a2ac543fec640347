// links.h - whether a symbolic link may be followed to the file it names,
// and whether a file in a shared folder may be replaced.
//
// An output or an edit through a link replaces the file the link names. In
// a sticky folder that others may write (/tmp, a shared drop folder) anyone
// may plant a link at the name a command is about to write, pointing at a
// file of the user who runs it; the kernel's protected_symlinks refuses such
// links to open(), but a name resolved here and then renamed over or opened
// by its resolved path never meets that rule. So it is kept here too: a link
// in such a folder is followed only when it belongs to this process's user
// or to the folder's owner, whatever the system's setting.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <string>

namespace qxembed {

// Whether a link whose lstat is `st` may be followed in the folder whose
// stat is `in`.
inline bool linkMayBeFollowedIn(const struct stat& in, const struct stat& st) {
    const bool shared = (in.st_mode & S_ISVTX) && (in.st_mode & S_IWOTH);
    return !shared || st.st_uid == ::geteuid() || st.st_uid == in.st_uid;
}

// Whether the link at `link` (whose lstat is `st`) may be followed.
inline bool linkMayBeFollowed(const std::string& link, const struct stat& st) {
    const size_t slash = link.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : link.substr(0, slash);
    struct stat in;
    return ::stat(folder.c_str(), &in) == 0 && linkMayBeFollowedIn(in, st);
}

// Puts the names of `path`'s parts at the front of `rest`, in order: the
// names a walk looks up next (a link's target before what followed it).
inline void pushNames(std::deque<std::string>& rest, const std::string& path) {
    std::deque<std::string> parts;
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

// The first link on the way to the file `name` names, in any of its
// folders or at the name itself (links followed all the way, as the kernel
// follows them), that may not be followed; "" when there is none. A folder
// of the name that is such a link is refused as the name itself is: the
// kernel's rule holds for every link a lookup follows.
inline std::string untrustedLinkOnTheWay(const std::string& name) {
    std::deque<std::string> rest;
    std::string done = !name.empty() && name[0] == '/' ? "/" : "";
    pushNames(rest, name);
    for (int links = 0; !rest.empty();) {
        const std::string part = rest.front();
        rest.pop_front();
        if (part == ".") continue;
        const std::string at = done.empty()         ? part
                               : done.back() == '/' ? done + part
                                                    : done + "/" + part;
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0) return "";
        if (!S_ISLNK(st.st_mode)) {
            done = at;
            continue;
        }
        if (!linkMayBeFollowed(at, st)) return at;
        char to[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), to, sizeof to - 1);
        if (n <= 0 || ++links > 40) return "";
        if (to[0] == '/') done = "/";
        pushNames(rest, std::string(to, size_t(n)));
    }
    return "";
}

// Whether the regular file at `name` (whose stat is `st`) may be replaced
// by a new file of this process's, or the FIFO there written into: not one
// that another user made in a shared sticky folder, whose owner and mode a
// replacement would keep, so that what this user writes there would be
// that user's to read (the kernel's protected_regular and protected_fifos
// rules, whatever the system's settings).
inline bool fileMayBeReplaced(const std::string& name, const struct stat& st) {
    const size_t slash = name.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : name.substr(0, slash);
    struct stat in;
    if (::stat(folder.c_str(), &in) != 0) return false;
    const bool shared = (in.st_mode & S_ISVTX) && (in.st_mode & S_IWOTH);
    return !shared || st.st_uid == ::geteuid() || st.st_uid == in.st_uid;
}

// The words for a link refused so.
inline std::string refusedLinkWords(const std::string& link) {
    return link +
           ": a symbolic link that another user made in a shared folder (sticky, writable by "
           "all) is not followed";
}

}  // namespace qxembed
