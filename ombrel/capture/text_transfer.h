// Text upload (F5) and block download (shift F4), through capture_area.
#pragma once

void upload_text();
void block_download();
