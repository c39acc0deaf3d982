// Placeholder: text upload and block download.
#include "ombrel/capture/text_transfer.h"

void upload_text() {}
void block_download() {}
