// One-time start of the network layer. Sockets need no start on this system, so both report
// success at once; they stay so that callers need not know that.
#pragma once

[[nodiscard]] bool VWinsockInit();
[[nodiscard]] bool VNetInit();
