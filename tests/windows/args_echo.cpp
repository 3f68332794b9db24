// Writes the arguments the C runtime split from its command line to the file named by
// ARGS_ECHO_OUT: each as its length and its bytes, on lines of their own.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* path = std::getenv("ARGS_ECHO_OUT");
  if (path == nullptr) return 2;
  FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return 3;
  for (int i = 1; i < argc; ++i) std::fprintf(out, "%zu\n%s\n", std::strlen(argv[i]), argv[i]);
  return std::fclose(out) == 0 ? 0 : 4;
}
