// Default main of the test programs. A test file that needs its own (to create a QApplication on the
// main thread, say) defines main() itself; the linker then leaves this one out of the static library.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
