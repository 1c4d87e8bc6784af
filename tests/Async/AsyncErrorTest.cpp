// Framework error codes: errno values map by meaning, lookup failures have their own mapping.
#include "Async/VError.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Checks the numeric codes that errno values turn into, first through a table run over
// VMapSystemError, then through the wrappers for pending and last errors. Lookup results go
// through a mapping of their own. The codes are literals here, so renumbering one fails a test.
TEST(AsyncError, ErrnoMapsByMeaning) {
    struct Case {
        uint32_t errorNumber;
        int32_t code;
    };
    // Near synonyms share a code, as ECONNRESET and ENETRESET do with -5. ENXIO, EDOM and 100000
    // get the same general -1 as zero.
    const Case cases[] = {
        {0, -1},          {ETIMEDOUT, -2},    {ECANCELED, -3},      {ECONNREFUSED, -4},  {ECONNRESET, -5},
        {ENETRESET, -5},  {ECONNABORTED, -6}, {EHOSTUNREACH, -7},   {ENETUNREACH, -8},   {ENETDOWN, -9},
        {ENOTCONN, -10},  {EISCONN, -11},     {EINPROGRESS, -12},   {EALREADY, -12},     {ESHUTDOWN, -13},
        {EPIPE, -14},     {EADDRINUSE, -15},  {EADDRNOTAVAIL, -16}, {EAFNOSUPPORT, -17}, {ENOTSOCK, -18},
        {EMSGSIZE, -19},  {EAGAIN, -20},      {EWOULDBLOCK, -20},   {EINTR, -21},        {EINVAL, -22},
        {EACCES, -23},    {EPERM, -24},       {ENOENT, -25},        {EEXIST, -26},       {ENOTDIR, -28},
        {ENOTEMPTY, -29}, {EMFILE, -30},      {ENFILE, -30},        {ENOMEM, -31},       {ENOBUFS, -31},
        {ENOSPC, -32},    {EROFS, -33},       {EBUSY, -34},         {ETXTBSY, -34},      {ENAMETOOLONG, -35},
        {ELOOP, -36},     {EXDEV, -37},       {EIO, -39},           {EBADF, -40},        {ENXIO, -1},
        {EDOM, -1},       {100000, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VMapSystemError(c.errorNumber), c.code) << "errno " << c.errorNumber;
}

TEST(AsyncError, PendingErrorsAndLookups) {
    EXPECT_EQ(VSystemErrorOrFail(0), -1);
    // The sign is not stripped: a negated errno gives the general -1, not -5.
    EXPECT_EQ(VSystemErrorOrFail(-ECONNRESET), -1);
    EXPECT_EQ(VSystemErrorOrFail(ECONNRESET), -5);
    errno = ECONNREFUSED;
    EXPECT_EQ(VLastSystemError(), -4);
    // Lookup errors overlap errno numbers (EAI_AGAIN is -3, EAI_SYSTEM -11): none maps to a
    // socket error.
    EXPECT_EQ(VMapLookupError(0), 0);
    // On Linux 5 is EIO, -39 as a system error, yet as a lookup result it gives -50.
    for (int32_t e : {-2, -3, -4, -5, -8, -10, -11, 1, 5}) EXPECT_EQ(VMapLookupError(e), -50) << e;
}

}  // namespace
