// links.h - whether a symbolic link may be followed to the file it names.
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

#include <string>

namespace qxembed {

// Whether the link at `link` (whose lstat is `st`) may be followed.
inline bool linkMayBeFollowed(const std::string& link, const struct stat& st) {
    const size_t slash = link.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : link.substr(0, slash);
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
