#include "common/content_manifest.h"

#include <iterator>
#include <streambuf>
#include <unordered_set>
#include <utility>

#include "common/sha256.h"
#include "common/text.h"

namespace brenlo {

namespace {

constexpr size_t kMaxNameBytes = 4096;

constexpr std::string_view kTooMany = "Manifest holds too many members";

}  // namespace

bool manifest_too_many(std::string_view error) { return error == kTooMany; }

bool is_safe_member_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || !is_valid_utf8(name)) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

namespace {

Json member_to_json(const ManifestMember& m) {
  Json entry = Json::object();
  entry[std::string(kKeyName)] = m.name;
  entry[std::string(kKeySha256)] = m.sha256;
  entry[std::string(kKeySize)] = m.size;
  entry[std::string(kKeyTime)] = m.time;
  entry[std::string(kKeyMode)] = m.mode;
  return entry;
}

Json archive_member_to_json(const ArchiveMember& m) {
  Json entry = member_to_json(m.member);
  entry[std::string(kKeyCompressed)] = m.compressed;
  entry[std::string(kKeyCrc)] = m.crc;
  entry[std::string(kKeyOffset)] = m.offset;
  return entry;
}

constexpr std::string_view kNotValid = "Manifest is not valid";

// The characters of a text as the JSON lexer takes them, ended early (as if
// the text stopped there) at a string or number longer than
// kManifestMaxValueBytes, or as many bytes of blanks, brackets, commas and
// colons with no value among them: the lexer holds a whole value before
// handing it on, and all it read since the last value began.
class GuardedText {
 public:
  explicit GuardedText(std::string_view text) : text_(text) {}
  explicit GuardedText(std::streambuf* in) : in_(in) {}

  bool at_end() const {
    if (cut_) return true;
    if (in_) return in_->sgetc() == std::char_traits<char>::eof();
    return pos_ == text_.size();
  }
  char current() const { return in_ ? std::char_traits<char>::to_char_type(in_->sgetc()) : text_[pos_]; }
  void advance() {
    const char c = current();
    if (in_) {
      in_->sbumpc();
    } else {
      ++pos_;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        run_ = 0;
        return;
      }
      ++run_;
    } else if (c == '"') {
      in_string_ = true;
      run_ = 0;
      quiet_ = 0;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '[' || c == ']' ||
               c == '{' || c == '}') {
      run_ = 0;
      ++quiet_;
    } else {
      ++run_;
      quiet_ = 0;
    }
    if (run_ > kManifestMaxValueBytes || quiet_ > kManifestMaxValueBytes) cut_ = true;
  }
  // Whether the text was ended early.
  bool cut() const { return cut_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  std::streambuf* in_ = nullptr;
  bool cut_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  size_t run_ = 0;    // bytes of the string or number being read
  size_t quiet_ = 0;  // bytes since the last value began, outside strings
};

// A GuardedText as the input iterator that the parser reads; the default
// one is the end.
class GuardedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  GuardedIterator() = default;
  explicit GuardedIterator(GuardedText* text) : text_(text) {}
  char operator*() const { return text_->current(); }
  GuardedIterator& operator++() {
    text_->advance();
    return *this;
  }
  bool operator==(const GuardedIterator& other) const { return at_end() == other.at_end(); }

 private:
  bool at_end() const { return text_ == nullptr || text_->at_end(); }
  GuardedText* text_ = nullptr;
};

// The keys of one entry as they came (the last of a repeated key counts).
struct EntryFields {
  enum class Text { kAbsent, kKept, kTooLong };  // kAbsent also for a value that is no string
  Text name = Text::kAbsent;
  std::string name_text;
  bool sha256_hex = false;  // a string of 64 hex digits
  std::string sha256;
  // Each unsigned number within its range, else std::nullopt.
  std::optional<uint64_t> size, time, mode, compressed, crc, offset;
};

// What makes an item of the list being read from the fields of an entry
// that passed the checks of every entry.
struct ManifestItems {
  using Item = ManifestMember;
  static const std::string& name_of(const Item& item) { return item.name; }
  // False when the entry does not make an item (it is then kept in `item`
  // all the same, for the check of repeated names).
  bool take(ManifestMember&& member, const EntryFields&, Item& item) {
    item = std::move(member);
    return true;
  }
};

struct MemberListItems {
  using Item = ArchiveMember;
  static const std::string& name_of(const Item& item) { return item.member.name; }
  bool take(ManifestMember&& member, const EntryFields& fields, Item& item) {
    item.member = std::move(member);
    if (!fields.compressed || !fields.crc || !fields.offset || *fields.offset < next_offset) return false;
    item.compressed = *fields.compressed;
    item.crc = static_cast<uint32_t>(*fields.crc);
    item.offset = *fields.offset;
    next_offset = item.offset + item.compressed;
    return true;
  }
  uint64_t next_offset = 0;  // members lie in order, one after another
};

// Reads {"members": [entry, ...]} from the parser's events into a list of
// items, without the tree. An error in an entry is kept and the rest only
// counted, so that the outcome is that of checking the whole text first
// (not JSON, no "members" array, a later "members" in place of an earlier
// one), then the number of entries, then each entry in order.
template <class Items>
class MembersReader {
 public:
  using Item = typename Items::Item;
  using string_t = std::string;
  using binary_t = Json::binary_t;

  explicit MembersReader(size_t max_members) : max_members_(max_members) {}

  // After a parse that returned `parsed`: the items, or std::nullopt with
  // `error` set.
  std::optional<std::vector<Item>> finish(bool parsed, bool cut, std::string& error) {
    if (!parsed || cut || !top_is_object_ || !members_are_array_) {
      error = std::string(kNotValid);
      return std::nullopt;
    }
    if (count_ > max_members_) {
      error = std::string(kTooMany);
      return std::nullopt;
    }
    std::unordered_set<std::string_view> names;
    names.reserve(items_.size());
    for (const Item& item : items_) {
      if (!names.insert(Items::name_of(item)).second) {
        error = "Member named twice in the manifest";
        return std::nullopt;
      }
    }
    if (!entry_error_.empty()) {
      error = entry_error_;
      return std::nullopt;
    }
    return std::move(items_);
  }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(int64_t) { return scalar(); }
  bool number_unsigned(uint64_t value) {
    if (role() == Role::kEntry) {
      set_number(value);
      return true;
    }
    return scalar();
  }
  bool number_float(double, const std::string&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }
  bool string(std::string& value) {
    if (role() == Role::kEntry) {
      set_string(value);
      return true;
    }
    return scalar();
  }
  bool start_object(size_t) { return open(/*object=*/true); }
  bool start_array(size_t) { return open(/*object=*/false); }
  bool end_object() {
    if (role() == Role::kEntry) end_entry();
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& key) {
    if (role() == Role::kTop) {
      key_is_members_ = key == kKeyMembers;
      // Of two "members", the last counts: what the first held goes.
      if (key_is_members_) restart_members();
    } else if (role() == Role::kEntry) {
      field_ = field_of(key);
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // What a container open at some depth is.
  enum class Role : uint8_t { kTop, kMembers, kEntry, kSkipped };
  enum class Field : uint8_t { kOther, kName, kSha256, kSize, kTime, kMode, kCompressed, kCrc, kOffset };

  static Field field_of(std::string_view key) {
    if (key == kKeyName) return Field::kName;
    if (key == kKeySha256) return Field::kSha256;
    if (key == kKeySize) return Field::kSize;
    if (key == kKeyTime) return Field::kTime;
    if (key == kKeyMode) return Field::kMode;
    if (key == kKeyCompressed) return Field::kCompressed;
    if (key == kKeyCrc) return Field::kCrc;
    if (key == kKeyOffset) return Field::kOffset;
    return Field::kOther;
  }

  // The role of the innermost open container; kSkipped outside all.
  Role role() const { return depth_ == 0 ? Role::kSkipped : roles_[depth_ - 1]; }

  void restart_members() {
    members_are_array_ = false;
    count_ = 0;
    items_.clear();
    items_.shrink_to_fit();
    entry_error_.clear();
    items_policy_ = Items();
  }

  // A value that is no container at the place of the innermost one.
  bool scalar() {
    if (depth_ == 0) return true;  // the whole text: no object, top_is_object_ stays false
    switch (role()) {
      case Role::kTop:
        if (key_is_members_) members_are_array_ = false;
        break;
      case Role::kMembers:
        entry_fails(kNotValid);
        break;
      case Role::kEntry:
        set_other();
        break;
      case Role::kSkipped:
        break;
    }
    return true;
  }

  bool open(bool object) {
    if (depth_ == kManifestMaxDepth) return false;  // too deep: not valid, and read no further
    Role opened = Role::kSkipped;
    if (depth_ == 0) {
      if (object) {
        opened = Role::kTop;
        top_is_object_ = true;
      }
    } else {
      switch (role()) {
        case Role::kTop:
          if (key_is_members_) {
            members_are_array_ = !object;
            if (!object) opened = Role::kMembers;
          }
          break;
        case Role::kMembers:
          if (object) {
            opened = Role::kEntry;
            ++count_;
            fields_ = EntryFields();
            field_ = Field::kOther;
          } else {
            entry_fails(kNotValid);
          }
          break;
        case Role::kEntry:
          set_other();
          break;
        case Role::kSkipped:
          break;
      }
    }
    roles_[depth_++] = opened;
    return true;
  }

  // An entry that is not what it must be. Counted; the first error is kept
  // and nothing more is.
  void entry_fails(std::string_view error) {
    if (role() == Role::kMembers) ++count_;
    fail(error);
  }
  void fail(std::string_view error) {
    if (entry_error_.empty()) entry_error_ = std::string(error);
  }
  bool keeping() const { return entry_error_.empty() && count_ <= max_members_; }

  // A value of the entry's current key that is neither a fitting string nor
  // a fitting number.
  void set_other() {
    switch (field_) {
      case Field::kName:
        fields_.name = EntryFields::Text::kAbsent;
        break;
      case Field::kSha256:
        fields_.sha256_hex = false;
        break;
      default:
        number_field() = std::nullopt;
        break;
    }
  }
  std::optional<uint64_t>& number_field() {
    switch (field_) {
      case Field::kSize:
        return fields_.size;
      case Field::kTime:
        return fields_.time;
      case Field::kMode:
        return fields_.mode;
      case Field::kCompressed:
        return fields_.compressed;
      case Field::kCrc:
        return fields_.crc;
      case Field::kOffset:
        return fields_.offset;
      default:
        return ignored_;
    }
  }
  void set_string(const std::string& value) {
    if (!keeping()) return;
    if (field_ == Field::kName) {
      if (value.size() > kMaxNameBytes) {
        fields_.name = EntryFields::Text::kTooLong;  // unsafe, kept no further
        fields_.name_text.clear();
      } else {
        fields_.name = EntryFields::Text::kKept;
        fields_.name_text = value;
      }
    } else if (field_ == Field::kSha256) {
      fields_.sha256_hex = is_sha256_hex(value);
      if (fields_.sha256_hex) fields_.sha256 = value;
    } else {
      set_other();
    }
  }
  void set_number(uint64_t value) {
    static constexpr uint64_t kMaxSize = uint64_t{1} << 62;
    uint64_t max = 0;
    switch (field_) {
      case Field::kSize:
      case Field::kCompressed:
      case Field::kOffset:
        max = kMaxSize;
        break;
      case Field::kTime:
      case Field::kCrc:
        max = 0xFFFFFFFF;
        break;
      case Field::kMode:
        max = 07777;
        break;
      default:
        set_other();
        return;
    }
    number_field() = value <= max ? std::optional<uint64_t>(value) : std::nullopt;
  }

  // The checks of every entry, in their order, then those of the items.
  void end_entry() {
    if (!keeping()) return;
    const EntryFields& f = fields_;
    if (f.name == EntryFields::Text::kAbsent || !f.sha256_hex || !f.size || !f.time || !f.mode) {
      fail(kNotValid);
      return;
    }
    if (f.name == EntryFields::Text::kTooLong || !is_safe_member_name(f.name_text)) {
      fail("Unsafe member name in the manifest");
      return;
    }
    ManifestMember member{f.name_text, f.sha256, *f.size, static_cast<uint32_t>(*f.time),
                          static_cast<uint32_t>(*f.mode)};
    Item& item = items_.emplace_back();
    // An entry that makes no item stays for the check of repeated names,
    // which comes first; nothing after it is kept.
    if (!items_policy_.take(std::move(member), f, item)) fail(kNotValid);
  }

  const size_t max_members_;
  Role roles_[kManifestMaxDepth] = {};
  size_t depth_ = 0;
  bool top_is_object_ = false;
  bool key_is_members_ = false;     // the top object's current key is "members"
  bool members_are_array_ = false;  // its last "members" is an array
  size_t count_ = 0;                // entries of that array so far
  std::vector<Item> items_;         // the entries that passed, while none failed
  std::string entry_error_;         // the first entry's error
  Items items_policy_;
  EntryFields fields_;  // of the entry being read
  Field field_ = Field::kOther;
  std::optional<uint64_t> ignored_;
};

template <class Items>
std::optional<std::vector<typename Items::Item>> read_members(GuardedText& text, size_t max_members,
                                                              std::string& error) {
  MembersReader<Items> reader(max_members);
  const bool parsed = Json::sax_parse(GuardedIterator(&text), GuardedIterator(), &reader);
  return reader.finish(parsed, text.cut(), error);
}

}  // namespace

Json manifest_to_json(const Manifest& manifest) {
  Json members = Json::array();
  for (const ManifestMember& m : manifest.members) members.push_back(member_to_json(m));
  Json body = Json::object();
  body[std::string(kKeyMembers)] = std::move(members);
  return body;
}

std::optional<Manifest> parse_manifest(std::string_view text, size_t max_members, std::string& error) {
  GuardedText guarded(text);
  auto members = read_members<ManifestItems>(guarded, max_members, error);
  if (!members) return std::nullopt;
  return Manifest{std::move(*members)};
}

std::optional<Manifest> parse_manifest(std::istream& in, size_t max_members, std::string& error) {
  GuardedText guarded(in.rdbuf());
  auto members = read_members<ManifestItems>(guarded, max_members, error);
  if (!members) return std::nullopt;
  return Manifest{std::move(*members)};
}

Json member_list_to_json(const MemberList& list) {
  Json members = Json::array();
  for (const ArchiveMember& m : list.members) members.push_back(archive_member_to_json(m));
  Json body = Json::object();
  body[std::string(kKeyMembers)] = std::move(members);
  return body;
}

std::string member_list_text(const MemberList& list) {
  // Room for every entry with its numbers at their longest, made once.
  constexpr size_t kEntryBytes = 232;
  size_t room = 16;
  for (const ArchiveMember& m : list.members) room += m.member.name.size() + kEntryBytes;
  std::string text;
  text.reserve(room);
  text += "{\"";
  text += kKeyMembers;
  text += "\":[";
  for (size_t i = 0; i < list.members.size(); ++i) {
    if (i > 0) text += ',';
    text += archive_member_to_json(list.members[i]).dump();
  }
  text += "]}";
  return text;
}

std::optional<MemberList> parse_member_list(std::string_view text, size_t max_members, std::string& error) {
  GuardedText guarded(text);
  auto members = read_members<MemberListItems>(guarded, max_members, error);
  if (!members) return std::nullopt;
  return MemberList{std::move(*members)};
}

std::optional<MemberList> parse_member_list(std::istream& in, size_t max_members, std::string& error) {
  GuardedText guarded(in.rdbuf());
  auto members = read_members<MemberListItems>(guarded, max_members, error);
  if (!members) return std::nullopt;
  return MemberList{std::move(*members)};
}

}  // namespace brenlo
