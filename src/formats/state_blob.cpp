#include "formats/state_blob.h"

#include "formats/format_facts.h"
#include "formats/little_endian.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kelp::bridge {

namespace {

constexpr uint8_t kMagic[4] = {'K', 'P', 'S', 'T'};
constexpr uint32_t kUntaggedVersion = 1;  // the only format before tags
constexpr uint32_t kTaggedVersion = 2;
constexpr uint8_t kFilesMagic[4] = {'F', 'I', 'L', 'E'};

std::optional<StateBlob> fail(std::string& error, const char* text) {
  error = text;
  return std::nullopt;
}

// A tag is a format's wire name. The untagged format's name is never a tag,
// so that each state has exactly one encoding.
bool validTag(const uint8_t* text, size_t length) {
  if (length == 0 || length > kMaxStateFormatTag) return false;
  if (namesAnUntaggedFormat(std::string_view(reinterpret_cast<const char*>(text), length))) return false;
  return std::all_of(text, text + length, [](uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The files are few, so a pairwise look for a repeated name is cheap.
bool validFiles(const std::vector<StateFile>& files) {
  if (files.size() > kMaxStateFiles) return false;
  uint64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!validStateFileName(files[i].name)) return false;
    total += files[i].data.size();
    for (size_t j = 0; j < i; ++j)
      if (files[j].name == files[i].name) return false;
  }
  return total <= kMaxStateFileBytes;
}

// The files block that starts at `at` and must end the input: nothing when
// it reads, else why not.
const char* decodeFiles(const uint8_t* data, uint64_t at, uint64_t length, std::vector<StateFile>& files) {
  const char* const truncated = "plugin state is truncated";
  const char* const badName = "plugin state has an invalid file name";
  const char* const tooMany = "plugin state has too many files";
  if (length - at < 8 || std::memcmp(data + at, kFilesMagic, 4) != 0 || le::load32(data + at + 4) == 0)
    return "plugin state has trailing bytes";
  const uint64_t count = le::load32(data + at + 4);
  if (count > kMaxStateFiles) return tooMany;
  at += 8;
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Each length is checked against what is left before anything is taken.
    if (length - at < 4) return truncated;
    const uint64_t nameLength = le::load32(data + at);
    if (nameLength > length - at - 4 || length - at - 4 - nameLength < 4) return truncated;
    StateFile file;
    file.name.assign(reinterpret_cast<const char*>(data + at + 4), nameLength);
    if (!validStateFileName(file.name)) return badName;
    for (const StateFile& earlier : files)
      if (earlier.name == file.name) return badName;
    at += 4 + nameLength;
    const uint64_t size = le::load32(data + at);
    if (size > length - at - 4) return truncated;
    total += size;
    if (total > kMaxStateFileBytes) return tooMany;
    file.data.assign(data + at + 4, data + at + 4 + size);
    at += 4 + size;
    files.push_back(std::move(file));
  }
  return at == length ? nullptr : "plugin state has trailing bytes";
}

}  // namespace

bool validStateFileName(const std::string& name) {
  if (name.empty() || name.size() > kMaxStateFileName || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::vector<uint8_t> encodeState(const StateBlob& blob) {
  constexpr size_t kMaxBlock = std::numeric_limits<uint32_t>::max();
  if (blob.component.size() > kMaxBlock || blob.controller.size() > kMaxBlock) return {};
  const bool tagged = !blob.tag.empty();
  const auto* tag = reinterpret_cast<const uint8_t*>(blob.tag.data());
  if (tagged && !validTag(tag, blob.tag.size())) return {};
  if (!blob.files.empty() && (!tagged || !validFiles(blob.files))) return {};

  std::vector<uint8_t> out;
  out.reserve(kStateHeaderBytes + (tagged ? 4 + blob.tag.size() : 0) + blob.component.size() + blob.controller.size());
  out.insert(out.end(), kMagic, kMagic + 4);
  le::append32(out, tagged ? kTaggedVersion : kUntaggedVersion);
  if (tagged) {
    le::append32(out, static_cast<uint32_t>(blob.tag.size()));
    out.insert(out.end(), tag, tag + blob.tag.size());
  }
  le::append32(out, static_cast<uint32_t>(blob.component.size()));
  out.insert(out.end(), blob.component.begin(), blob.component.end());
  le::append32(out, static_cast<uint32_t>(blob.controller.size()));
  out.insert(out.end(), blob.controller.begin(), blob.controller.end());
  if (!blob.files.empty()) {
    out.insert(out.end(), kFilesMagic, kFilesMagic + 4);
    le::append32(out, static_cast<uint32_t>(blob.files.size()));
    for (const StateFile& file : blob.files) {
      le::append32(out, static_cast<uint32_t>(file.name.size()));
      out.insert(out.end(), file.name.begin(), file.name.end());
      le::append32(out, static_cast<uint32_t>(file.data.size()));
      out.insert(out.end(), file.data.begin(), file.data.end());
    }
  }
  return out;
}

std::optional<StateBlob> decodeState(const uint8_t* data, size_t length, std::string& error) {
  // Too short to hold even two empty blocks: not ours, rather than truncated.
  if (length < kStateHeaderBytes || std::memcmp(data, kMagic, 4) != 0) {
    return fail(error, "plugin state is not a KELP Plugin Bridge state");
  }
  const uint32_t version = le::load32(data + 4);
  if (version != kUntaggedVersion && version != kTaggedVersion) {
    return fail(error, "plugin state version is not supported");
  }
  StateBlob blob;
  // From here on `at` is where the two blocks start, and every length is
  // checked against what is left before it is added, so nothing overflows.
  uint64_t at = 8;
  if (version == kTaggedVersion) {
    const uint64_t tagLength = le::load32(data + 8);
    // The tag's length and text, then at least the two block lengths.
    if (tagLength > length - 12 || length - 12 - tagLength < 8) return fail(error, "plugin state is truncated");
    if (!validTag(data + 12, tagLength)) return fail(error, "plugin state has an invalid format tag");
    blob.tag.assign(reinterpret_cast<const char*>(data + 12), tagLength);
    at = 12 + tagLength;
  }
  const uint64_t n1 = le::load32(data + at);
  if (n1 > length - at - 4) return fail(error, "plugin state is truncated");
  if (length - at - 4 - n1 < 4) return fail(error, "plugin state is truncated");
  const uint64_t n2 = le::load32(data + at + 4 + n1);
  if (n2 > length - at - 8 - n1) return fail(error, "plugin state is truncated");
  // Only a tagged container may go on, with its files.
  const uint64_t end = at + 8 + n1 + n2;
  if (length != end) {
    if (version != kTaggedVersion) return fail(error, "plugin state has trailing bytes");
    if (const char* why = decodeFiles(data, end, length, blob.files)) return fail(error, why);
  }

  blob.component.assign(data + at + 4, data + at + 4 + n1);
  blob.controller.assign(data + at + 8 + n1, data + at + 8 + n1 + n2);
  return blob;
}

std::optional<StateBlob> decodeState(const std::vector<uint8_t>& bytes, std::string& error) {
  return decodeState(bytes.data(), bytes.size(), error);
}

std::optional<StateBlob> decodeStateOf(const std::vector<uint8_t>& bytes, std::string_view tag, std::string& error) {
  std::optional<StateBlob> blob = decodeState(bytes, error);
  if (blob && blob->tag != tag) return fail(error, kStateOfAnotherFormat);
  return blob;
}

}  // namespace kelp::bridge
