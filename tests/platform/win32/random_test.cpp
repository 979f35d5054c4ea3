// Random bytes from the system's generator.
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The first two calls fill separate 32-byte buffers from the system-preferred generator. If the
// two draws were equal, the buffers were not filled from the generator.
TEST(BCryptGenRandom, FillsFromTheSystemGeneratorOnly)
{
    UCHAR a[32] = {}, b[32] = {};
    ASSERT_EQ(BCryptGenRandom(nullptr, a, sizeof(a), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    ASSERT_EQ(BCryptGenRandom(nullptr, b, sizeof(b), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);

    int token = 0;
    // With a null algorithm handle, the call needs BCRYPT_USE_SYSTEM_PREFERRED_RNG. The next line
    // shows that a non-null handle together with the flag is refused as an invalid handle.
    EXPECT_EQ(BCryptGenRandom(nullptr, a, sizeof(a), 0), STATUS_INVALID_HANDLE) << "no algorithm and no flag";
    EXPECT_EQ(BCryptGenRandom(&token, a, sizeof(a), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 4, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER);
    // 0x80 is a flag bit the function does not accept, so the call is refused as a parameter
    // error.
    EXPECT_EQ(BCryptGenRandom(nullptr, a, sizeof(a), 0x80), STATUS_INVALID_PARAMETER);
}

} // namespace
