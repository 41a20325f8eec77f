// Stands in for the fuzz test when clang's libFuzzer is missing: says why and reports a skip.
#include <cstdio>

int main() {
    std::puts("SKIPPED: clang++ with libFuzzer (Debian packages clang, libclang-rt-14-dev) is not installed");
    return 77;
}
