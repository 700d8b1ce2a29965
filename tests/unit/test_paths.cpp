#include "tests/unit/test_util.h"

namespace brv::test {

// The source tree is named at build time: __FILE__ may be relative under a compiler cache.
std::filesystem::path TestSupportDir() { return std::filesystem::path(BRV_TEST_SUPPORT_DIR); }

}  // namespace brv::test
