#pragma once
// Killing a process together with its whole tree of descendants.

namespace norvane::platform::detail {

// Kills the process behind rootFd with all its descendants. While the root runs, descendants
// are found through the kernel's lists of each process's children; once it has ended (or
// without those lists), from the parent ids of the whole table in /proc. While the tree is collected every member is stopped, so that none can
// fork a process that escapes. While the root lives, its tree is its descendants by parent id
// and nothing else: a member of its process group that is no descendant (the rest of a job
// that a shell started) is left alone. Once the root has ended, but before it is reaped, the
// members of its group whose parent is an adopter of orphans (init, a subreaper) count as
// well: they are what is left of the tree after the members that forked them have ended. The
// group number only counts while the root has not been reaped, so that it cannot belong to
// someone else.
//
// rootFd is a pidfd of the root. An ended root is no failure; throws ProcessError when a
// signal is refused for a member of the tree.
void KillTree(int rootPid, int rootFd);

}  // namespace norvane::platform::detail
