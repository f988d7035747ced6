/*
 * Gives a read-only libzip handle, by path when the body has one, else over its bytes in place; a
 * failed open becomes ContentRefused.
 */
#include "server/content/zip_intake.h"

#include "server/content/content_store.h"

namespace brenlo::server {

ZipHandle open_zip(const FileBody& archive) {
  if (const std::filesystem::path* path = archive.path()) {
    int err = 0;
    zip_t* z = zip_open(path->c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z) throw ContentRefused("Content upload is not a valid ZIP archive");
    return ZipHandle(z);
  }
  const std::string& bytes = *archive.bytes();
  zip_error_t error;
  zip_error_init(&error);
  // With 0 libzip neither copies nor frees the buffer, so the archive's bytes must outlive the
  // handle.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    throw ContentRefused("Content upload is not a valid ZIP archive");
  }
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (!z) {
    // A failed open leaves the source with the caller; after a successful one the handle owns it.
    zip_source_free(source);
    throw ContentRefused("Content upload is not a valid ZIP archive");
  }
  return ZipHandle(z);
}

}  // namespace brenlo::server
