#pragma once
// Limits of the process's own resources.

namespace norvane::platform {

// Raises the soft limit on open descriptors to the hard limit. Each camera holds several
// descriptors (its encoder's pipes and exit handle, its kept connections, and more while a
// peer is slow), so 200 cameras need more than the usual soft limit of 1024. Nothing here
// waits on descriptors with select(), so a high limit is safe. A failure leaves the limit as
// it was.
void RaiseOpenFileLimit() noexcept;

}  // namespace norvane::platform
