// sd-fetch ADDRESS DESTINATION: fetches one http or https address into one file; the transfers of
// sd.exe are done here. `sd-fetch --keep` is the keeper (contract/sd_contract.h): it does download
// after download in one process, keeping connections open between them. What a download reads
// besides its arguments, and its exit statuses, are in contract/sd_contract.h.

#include "worker/download.h"

int main(int argc, char** argv) {
  return sd::worker_main(argc, argv);
}
