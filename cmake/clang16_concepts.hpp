// Included first in every source by clang before 17 (see CMakeLists.txt).
// libstdc++ 12 gates <expected> on the C++20 concepts feature macro, which
// clang 16 reports one revision low although it implements what <expected>
// uses. Raised here rather than with -D, which clang-tidy reports as a
// redefinition however its warning is set.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#pragma clang diagnostic ignored "-Wmacro-redefined"
#undef __cpp_concepts
#define __cpp_concepts 202002L
#pragma clang diagnostic pop
