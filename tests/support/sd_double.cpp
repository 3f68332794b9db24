// A stand-in for the downloader in tests. It appends its arguments to the log named by
// SD_DOUBLE_LOG (the count, then each argument as its length and its bytes, each on a line of
// its own), and then plays a download:
// - SD_DOUBLE_STATUS: the exit status (default 0); a download that fails writes nothing;
// - SD_DOUBLE_FAIL_ON: an address containing this text fails with status 1;
// - SD_DOUBLE_PAGE: the file copied to the destination "processing.html"; every other
//   destination receives the address itself;
// - SD_DOUBLE_FINAL_URL: the final address written into the result file the crawler names
//   (default: the address itself).
// Asked to be a keeper, it ends at once without a word: the crawler's downloads then find no
// keeper and are played one by one. Asked to check its settings, it finds them good.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "sd_contract.h"

namespace {

void log_arguments(int argc, char** argv) {
  const char* log = std::getenv("SD_DOUBLE_LOG");
  if (log == nullptr) return;
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << argc - 1 << '\n';
  for (int i = 1; i < argc; ++i) out << std::strlen(argv[i]) << '\n' << argv[i] << '\n';
}

std::string content_for(const std::string& address, const std::string& destination) {
  const char* page = std::getenv("SD_DOUBLE_PAGE");
  if (page == nullptr || destination != "processing.html") return address;
  std::ifstream in(page, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], sd::kKeepArgument) == 0 ||
                    std::strcmp(argv[1], sd::kCheckArgument) == 0)) {
    return 0;
  }
  log_arguments(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: sd.exe ADDRESS DESTINATION\n");
    return 2;
  }
  const std::string address = argv[1], destination = argv[2];
  const char* status_text = std::getenv("SD_DOUBLE_STATUS");
  int status = status_text != nullptr ? std::atoi(status_text) : 0;
  const char* fail_on = std::getenv("SD_DOUBLE_FAIL_ON");
  if (fail_on != nullptr && *fail_on != '\0' && address.find(fail_on) != std::string::npos) {
    status = 1;
  }
  if (status != 0) {
    std::fprintf(stderr, "sd.exe: %s: failed as the test asked\n", address.c_str());
    return status;
  }
  if (destination.compare(0, 9, "pictures/") == 0) mkdir("pictures", 0777);
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  out << content_for(address, destination);
  const char* result = std::getenv(sd::kResultFileSetting);
  if (result != nullptr && *result != '\0') {
    const char* final_url = std::getenv("SD_DOUBLE_FINAL_URL");
    std::ofstream(result, std::ios::binary) << (final_url != nullptr ? final_url : address);
  }
  return out.good() ? 0 : 8;
}
