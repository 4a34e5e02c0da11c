# Toolchain of the fuzz build: clang 16 (libFuzzer and the sanitizers) against the system's libstdc++ 12.
#
# libstdc++ 12 offers <expected> only when __cpp_concepts is at least 202002L. Clang 16 implements what that
# check stands for (conditionally trivial special members, P0848), yet still reports 201907L, so without the
# define every header that uses std::expected fails. The define only corrects the reported level; the
# redefinition warning it causes is silenced.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_CXX_FLAGS_INIT "-D__cpp_concepts=202002L -Wno-macro-redefined")
