// Opening a ZIP archive that the content stores take in (an upload, a
// project archive) with libzip, from a file on disk or bytes in memory,
// one handle per caller: several threads read one archive each through a
// handle of its own. Any thread may call it.
#pragma once

#include <zip.h>

#include <memory>

#include "server/http/request_reply.h"

namespace brenlo::server {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// A new handle on `archive`, its directory checked for consistency; throws
// ContentRefused "Content upload is not a valid ZIP archive" when it is not one.
ZipHandle open_zip(const FileBody& archive);

}  // namespace brenlo::server
