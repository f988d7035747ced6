/*
 * Maps a digest to a path under the root and does the file work around it. A writer calls
 * make_shard, then create_draft, fills the descriptor it got and calls place, so here a blob gets
 * its final name only by a rename. Renames and removals go through disk_, while making folders,
 * opening drafts and walking use the system directly.
 */
#include "common/content/blob_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace brenlo {

namespace fs = std::filesystem;

namespace {

// EEXIST counts as made, so threads making the same folder at once both succeed.
bool make_dir(const fs::path& dir) { return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST; }

}  // namespace

BlobDirectory::BlobDirectory(fs::path root, std::string draft_prefix, std::vector<std::string> old_draft_prefixes,
                             Disk& disk)
    : root_(std::move(root)),
      draft_prefix_(std::move(draft_prefix)),
      old_draft_prefixes_(std::move(old_draft_prefixes)),
      disk_(&disk) {}

fs::path BlobDirectory::shard_of(const std::string& digest) const { return root_ / digest.substr(0, 2); }

fs::path BlobDirectory::path_of(const std::string& digest) const { return shard_of(digest) / digest; }

bool BlobDirectory::make_shard(const std::string& digest) const { return make_dir(root_) && make_dir(shard_of(digest)); }

int BlobDirectory::create_draft(const std::string& digest, fs::path& path) const {
  return create_draft_in(shard_of(digest), path);
}

int BlobDirectory::create_draft_in(const fs::path& folder, fs::path& path) const {
  std::string name = (folder / (draft_prefix_ + "XXXXXX")).string();
  // mkstemp overwrites the six X's inside name, which holds the real path only after this call.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + folder.string());
  path = name;
  return fd;
}

bool BlobDirectory::is_draft(std::string_view name) const {
  if (name.starts_with(draft_prefix_)) return true;
  for (const std::string& prefix : old_draft_prefixes_)
    if (name.starts_with(prefix)) return true;
  return false;
}

void BlobDirectory::place(const fs::path& draft, const std::string& digest) const {
  try {
    disk_->rename(draft, path_of(digest));
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot store " + path_of(digest).string());
  }
}

bool BlobDirectory::remove(const std::string& digest) const noexcept {
  try {
    return disk_->remove(path_of(digest));
  } catch (const std::exception&) {
    return false;
  }
}

void BlobDirectory::each_file(const std::function<void(const File&)>& visit) const {
  std::error_code ec;
  for (fs::directory_iterator shards(root_, ec), end; !ec && shards != end; shards.increment(ec)) {
    // Each shard has its own error code, so a plain file in the root or an unreadable folder is
    // skipped and the outer walk goes on. An error in reading the root ends the walk quietly.
    std::error_code shard_ec;
    for (fs::directory_iterator it(shards->path(), shard_ec); !shard_ec && it != end; it.increment(shard_ec)) {
      File file;
      file.path = it->path();
      file.name = file.path.filename().string();
      // lstat does not follow links, so symlinks are passed over, as are files gone since they
      // were listed.
      if (::lstat(file.path.c_str(), &file.st) != 0 || !S_ISREG(file.st.st_mode)) continue;
      file.draft = is_draft(file.name);
      visit(file);
    }
  }
}

}  // namespace brenlo
