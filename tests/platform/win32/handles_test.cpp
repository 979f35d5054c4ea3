// A program's handles and the kernel's objects' handles come from one
// table: no value names two objects, and CloseHandle closes only what a
// program was handed.
#include <windows.h>

#include <standin/object.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

struct KernelThing final : standin::KernelObject {};

TEST(Handles, ProgramAndKernelHandlesShareOneTable)
{
    const HANDLE kernel = standin::InsertHandle(std::make_shared<KernelThing>());
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_NE(out, kernel);
    EXPECT_NE(standin::LookupHandle(out), nullptr) << "the program's handle is in the kernel's table";

    // The kernel's object is not a program's to close.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(kernel));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_NE(standin::LookupHandleAs<KernelThing>(kernel), nullptr);

    // The program's handle closes once; the kernel side no longer finds it.
    EXPECT_TRUE(CloseHandle(out));
    EXPECT_EQ(standin::LookupHandle(out), nullptr);
    EXPECT_FALSE(CloseHandle(out));
    EXPECT_TRUE(standin::RemoveHandle(kernel));
    EXPECT_FALSE(standin::RemoveHandle(kernel));
}

} // namespace
