// folder_walk.h - a folder opened a name at a time, so that what the
// checks of links.h looked at is what is opened.
//
// A name checked with untrustedLinkOnTheWay and then opened whole is looked
// up twice: a folder on the way that another user owns in a shared sticky
// folder can be swapped for a link of hers in between, and the second
// lookup follows it (into a root-only folder, for root). Here each name is
// opened from the descriptor of the folder before it, never following a
// link; a link met is checked in the folder it stands in and read from
// there, so nothing is looked up twice.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <string>

#include "embed/links.h"

namespace qxembed {

// A descriptor of the folder `folder` names, opened as above; -1 with errno
// set where it cannot be opened. A link on the way that may not be followed
// (links.h's rule) gives -1 with errno EACCES and its name, as shown from
// `folder`, in `refused`; `refused` is empty otherwise.
inline int openFolderByNames(const std::string& folder, std::string& refused) {
    refused.clear();
    std::deque<std::string> rest;
    const bool absolute = !folder.empty() && folder[0] == '/';
    int at = ::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string shown = absolute ? "/" : "";
    pushNames(rest, folder);
    for (int links = 0; at >= 0 && !rest.empty();) {
        const std::string part = rest.front();
        rest.pop_front();
        if (part == ".") continue;
        const std::string here =
            shown.empty() || shown.back() == '/' ? shown + part : shown + "/" + part;
        const int next =
            ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
            ::close(at);
            at = next;
            shown = here;
            continue;
        }
        int error = errno;
        struct stat st, in;
        char to[PATH_MAX];
        ssize_t n = -1;
        if ((error == ELOOP || error == ENOTDIR) &&
            ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
            ::fstat(at, &in) == 0) {
            if (!linkMayBeFollowedIn(in, st)) {
                ::close(at);
                refused = here;
                errno = EACCES;
                return -1;
            }
            n = ::readlinkat(at, part.c_str(), to, sizeof to - 1);
            if (n <= 0 || ++links > 40) {
                n = -1;
                error = ELOOP;
            }
        }
        if (n <= 0) {
            ::close(at);
            errno = error;
            return -1;
        }
        const std::string target(to, size_t(n));
        if (target[0] == '/') {
            ::close(at);
            at = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            shown = "/";
        }
        pushNames(rest, target);
    }
    return at;
}

}  // namespace qxembed
