#include "client/content_submit.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <unordered_map>
#include <thread>
#include <unordered_set>

#include "client/progress.h"
#include "client/project_archive.h"
#include "client/run_command.h"
#include "client/upload_index.h"
#include "common/content_manifest.h"
#include "common/file_descriptor.h"
#include "common/parallel_each.h"
#include "common/protocol.h"
#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/worker_count.h"
#include "common/zip_records.h"
#include "common/zip_writer.h"

namespace brenlo::client {

namespace fs = std::filesystem;

namespace {

constexpr int kContentRounds = 3;

HttpReply post(HttpClient& http, const std::string& url, const std::vector<FormField>& fields, const FormFile& file,
               const char* label) {  // no bar without a label
  try {
    ProgressBar bar(std::cerr, label ? label : "", label && stderr_is_terminal());
    http.set_progress([&](uint64_t done, uint64_t total) { bar.update(done, total); });
    HttpReply reply = http.post_form(url, fields, file);
    bar.finish();
    http.set_progress({});
    return reply;
  } catch (const HttpError& e) {
    http.set_progress({});
    throw std::runtime_error(std::string("cannot submit the project: ") + e.what());
  }
}

// The bytes of a form upload's body: the file, the fields and each part's head.
uint64_t form_bytes(const std::vector<FormField>& fields, const fs::path& file) {
  constexpr uint64_t kPartHead = 160;  // boundary, Content-Disposition, Content-Type
  uint64_t bytes = fs::file_size(file) + 2 * kPartHead;
  for (const FormField& field : fields) bytes += field.name.size() + field.value.size() + kPartHead;
  return bytes;
}

std::string token_in(const std::vector<FormField>& fields) {
  for (const FormField& field : fields)
    if (field.name == kKeyToken) return field.value;
  return {};
}

// The whole archive to /submit, as a server of the original protocol takes it.
HttpReply submit_whole(HttpClient& http, const std::string& server, const std::vector<FormField>& fields,
                       const fs::path& start_file, UploadLimit& limit) {
  ProgressBar packing(std::cerr, "Packing", stderr_is_terminal());
  ProjectArchive project = zip_project(start_file, kProjectPackLevel, [&](uint64_t done) { packing.update(done, 0); });
  packing.finish();
  limit.check(http, server, token_in(fields), form_bytes(fields, project.archive));
  HttpReply reply = post(http, server + std::string(kSubmitPath), fields,
                         FormFile{std::string(kKeyArchive), project.archive, project.archive.filename().string()},
                         "Uploading");
  limit.learn(reply);
  return reply;
}

// Projects smaller than this go by content however much the server lacks:
// either way is quick, and the server has their content at once.
constexpr uint64_t kWholeWhenMissingAbove = uint64_t{8} << 20;

// Changed files up to this many bytes go before the manifest, unasked.
constexpr uint64_t kContentFirstBytes = uint64_t{4} << 20;

// Whether the content the server lacks is most of a large project's bytes:
// then the whole archive goes faster.
bool mostly_missing(const ProjectListing& listing, const std::vector<std::string>& digests,
                    const std::unordered_set<std::string>& lacking, uint64_t project_bytes) {
  if (project_bytes < kWholeWhenMissingAbove) return false;
  uint64_t missing = 0;
  std::unordered_set<std::string> counted;
  for (size_t i = 0; i < listing.files.size(); ++i)
    if (lacking.count(digests[i]) && counted.insert(digests[i]).second)
      missing += static_cast<uint64_t>(listing.files[i].st.st_size);
  return missing * 2 > project_bytes;
}

}  // namespace

void UploadLimit::learn(const HttpReply& reply) {
  // A 404 without the header: a server of the original protocol, which has nothing to tell.
  if (reply.status == 404 && !reply.header(kMaxUploadHeader)) asked_ = true;
  const std::optional<std::string> text = reply.header(kMaxUploadHeader);
  if (!text || text->empty() || text->size() > 20 || text->find_first_not_of("0123456789") != std::string::npos) return;
  try {
    bytes_ = std::stoull(*text);
  } catch (const std::exception&) {
    // Out of range: not a limit.
  }
}

void UploadLimit::check(HttpTransport& http, const std::string& server, const std::string& token,
                        uint64_t upload_bytes, bool may_ask) {
  if (!bytes_ && !asked_ && may_ask) {
    asked_ = true;
    Json body = Json::object();
    body[std::string(kKeyToken)] = token;
    try {
      learn(http.post_json(server + std::string(kRunnersPath), body.dump()));
    } catch (const HttpError&) {
      // The upload will tell.
    }
  }
  if (bytes_ && upload_bytes > *bytes_) throw std::runtime_error(too_large_text(upload_bytes, *bytes_));
}

std::string too_large_text(uint64_t upload_bytes, uint64_t limit) {
  return "the project is too large for the server: its upload would be " + decimal_size_text(upload_bytes) +
         " (" + grouped_number(upload_bytes) + " bytes), and the server takes at most " + decimal_size_text(limit) +
         " (" + grouped_number(limit) + " bytes); nothing was sent. Leave large files out with .brenloignore (brenlo "
         "run --list-files shows what is sent)";
}

bool better_sent_whole(size_t files, uint64_t bytes) {
  return files >= kManySmallFiles && bytes < files * kSmallFileBytes;
}

std::vector<std::string> project_digests(const ProjectListing& listing, UploadIndex& index, std::vector<size_t>* read) {
  std::vector<std::string> digests(listing.files.size());
  std::vector<size_t> unknown;
  for (size_t i = 0; i < listing.files.size(); ++i) {
    const ProjectFile& f = listing.files[i];
    if (auto known = index.find(f.path, f.st)) {
      digests[i] = *known;
    } else {
      unknown.push_back(i);
    }
  }
  for_each_index(unknown.size(), std::min<size_t>(worker_count(), std::max<size_t>(1, unknown.size())),
                 [&](size_t, size_t k) { digests[unknown[k]] = sha256_file_hex(listing.files[unknown[k]].path); });
  for (size_t i = 0; i < listing.files.size(); ++i) index.record(listing.files[i].path, listing.files[i].st, digests[i]);
  if (read) *read = std::move(unknown);
  return digests;
}

std::string sent_summary(size_t files_sent, size_t files, uint64_t bytes_sent, uint64_t bytes, bool server_had_some) {
  return "📦 Sent " + grouped_number(files_sent) + " of " + grouped_number(files) + " files (" +
         decimal_size_text(bytes_sent) + " of " + decimal_size_text(bytes) + ")" +
         (server_had_some ? "; the rest was already on the server." : ".");
}

Submitted submit_project(HttpClient& http, const Json& config, const fs::path& start_file,
                         const fs::path& index_file, std::ostream& notices, const TaskNeeds& needs) {
  ProjectListing listing = list_project(start_file);
  std::vector<FormField> fields = submission_fields(config, listing.entry, needs);
  const std::string server = server_url(config);
  Submitted submitted{{}, server, listing.project_dir};

  UploadLimit limit;
  uint64_t project_bytes = 0;
  for (const ProjectFile& f : listing.files) project_bytes += static_cast<uint64_t>(f.st.st_size);
  // Sent whole to a server that takes manifests: a runner may keep its
  // work directory for the next run, which finds its unchanged files there
  // (a server that does not know the field ignores it).
  std::vector<FormField> whole_fields = fields;
  whole_fields.push_back(FormField{std::string(kKeyKeepWorkDir), "true"});
  if (better_sent_whole(listing.files.size(), project_bytes)) {
    submitted.reply = submit_whole(http, server, whole_fields, start_file, limit);
    return submitted;
  }

  UploadIndex index(index_file);
  std::vector<size_t> read;
  const std::vector<std::string> digests = project_digests(listing, index, &read);
  // Saved while the submission goes on: it only saves reading next time.
  std::jthread saving([&] { index.save(listing.project_dir); });

  Manifest manifest;
  bool by_content = true;
  for (size_t i = 0; i < listing.files.size(); ++i) {
    const ProjectFile& f = listing.files[i];
    std::optional<uint32_t> time = zip_dos_time(f.st.st_mtime);
    if (!time) throw std::runtime_error("cannot store " + f.path.string() + ": ZIP cannot hold a time before 1980");
    // A name the server would refuse goes in a whole archive, whose
    // unpacking decides what becomes of it, as it always has.
    if (!is_safe_member_name(f.member)) by_content = false;
    manifest.members.push_back(ManifestMember{f.member, digests[i], static_cast<uint64_t>(f.st.st_size), *time,
                                              static_cast<uint32_t>(f.st.st_mode & 07777)});
  }
  if (!by_content) {
    submitted.reply = submit_whole(http, server, fields, start_file, limit);
    return submitted;
  }

  TempPath scratch(make_temp_dir());
  const fs::path manifest_file = scratch.path() / "manifest.json";
  {
    // A scratch file, sent and removed: written plainly, never synced.
    const std::string text = manifest_to_json(manifest).dump();
    int fd = ::open(manifest_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + manifest_file.string() + ": " + std::strerror(errno));
    FileDescriptor file(fd);
    write_all(fd, text.data(), text.size(), manifest_file.string());
    file.close(manifest_file.string());
  }
  const FormFile manifest_part{std::string(kKeyManifest), manifest_file, "manifest.json"};
  const std::string manifest_url = server + std::string(kSubmitManifestPath);
  size_t files_sent = 0;
  uint64_t bytes_sent = 0;
  std::unordered_set<std::string> sent;
  // Packs the members whose digests are `lacking` (each content once) and
  // uploads them; the reply of the upload.
  // `unasked`: the few changed files sent before the manifest, small enough
  // not to ask the server's limit first.
  auto send_content = [&](std::unordered_set<std::string> lacking, bool unasked) {
    const fs::path content = scratch.path() / "content.zip";
    {
      ProgressBar packing(std::cerr, "Packing", stderr_is_terminal());
      ZipWriter zip(content, kProjectPackLevel);
      for (size_t i = 0; i < listing.files.size(); ++i) {
        if (lacking.erase(digests[i]) == 0) continue;  // not wanted, or packed already
        const ProjectFile& f = listing.files[i];
        zip.add_file(f.path, digests[i], f.st);
        if (sent.insert(digests[i]).second) {
          ++files_sent;
          bytes_sent += static_cast<uint64_t>(f.st.st_size);
        }
        packing.update(bytes_sent, 0);
      }
      zip.close();
      packing.finish();
    }
    std::vector<FormField> token_only;
    for (const FormField& field : fields)
      if (field.name == kKeyToken) token_only.push_back(field);
    limit.check(http, server, token_in(fields), form_bytes(token_only, content), !unasked);
    HttpReply stored = post(http, server + std::string(kSubmitContentPath), token_only,
                            FormFile{std::string(kKeyArchive), content, "content.zip"}, "Uploading");
    limit.learn(stored);
    return stored;
  };

  // The files the index could not vouch for whose contents it never saw
  // changed since the last run (or are new): when they are a few, they go
  // first, and the manifest once, after them. Otherwise (a project never
  // sent from here, say) the server is asked first what it lacks.
  const std::unordered_set<std::string> seen_before = index.known_digests();
  std::unordered_set<std::string> changed;
  uint64_t changed_bytes = 0;
  for (size_t i : read)
    if (!seen_before.count(digests[i]) && changed.insert(digests[i]).second)
      changed_bytes += static_cast<uint64_t>(listing.files[i].st.st_size);
  if (!changed.empty() && read.size() * 4 <= listing.files.size() && changed_bytes <= kContentFirstBytes) {
    HttpReply stored = send_content(std::move(changed), true);
    if (stored.status == 404) {  // a server of the original protocol
      submitted.reply = submit_whole(http, server, fields, start_file, limit);
      return submitted;
    }
    if (stored.status != 200) {
      submitted.reply = std::move(stored);
      return submitted;
    }
  }

  HttpReply reply = post(http, manifest_url, fields, manifest_part, nullptr);
  limit.learn(reply);
  if (reply.status == 404) {
    submitted.reply = submit_whole(http, server, fields, start_file, limit);
    return submitted;
  }
  // Content the server finds damaged when it assembles the archive is asked
  // for again: a few rounds, the last one told to complete or fail.
  for (int round = 1;; ++round) {
    const Json body = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    auto missing = body.is_object() ? body.find(std::string(kKeyMissing)) : body.end();
    if (reply.status != 200 || missing == body.end() || !missing->is_array()) break;
    std::unordered_set<std::string> lacking;
    for (const Json& digest : *missing)
      if (digest.is_string()) lacking.insert(digest.get<std::string>());
    if (round == 1 && mostly_missing(listing, digests, lacking, project_bytes)) {
      // The whole archive goes faster, and the server keeps its content
      // for the next run (a server that does not know the field ignores it).
      whole_fields.push_back(FormField{std::string(kKeyFillContent), "true"});
      submitted.reply = submit_whole(http, server, whole_fields, start_file, limit);
      return submitted;
    }
    HttpReply stored = send_content(std::move(lacking), false);
    if (stored.status != 200) {
      submitted.reply = std::move(stored);
      return submitted;
    }
    std::vector<FormField> round_fields = fields;
    if (round == kContentRounds) round_fields.push_back(FormField{std::string(kKeyComplete), "true"});
    reply = post(http, manifest_url, round_fields, manifest_part, nullptr);
    limit.learn(reply);
  }
  if (reply.status == 200) {
    // The server had some content of its own unless every content was sent
    // (files beyond those sent then share their content with one sent).
    const std::unordered_set<std::string> contents(digests.begin(), digests.end());
    notices << sent_summary(files_sent, listing.files.size(), bytes_sent, project_bytes, contents.size() > sent.size())
            << "\n" << std::flush;
  }
  submitted.reply = std::move(reply);
  return submitted;
}

}  // namespace brenlo::client
