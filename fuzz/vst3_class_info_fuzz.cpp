// Hostile input: the factory and class info records a faulty or malicious VST3 module fills in, unterminated fields and
// broken UTF-16 included.
#include "plugins/vst3/vst3_discovery.h"
#include "plugins/vst3/vst3_module.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kelp::bridge;
using namespace Steinberg;

namespace {

// Aborts instead of using assert, so a broken rule still stops the run in a build with NDEBUG, and
// libFuzzer records the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Judges form alone: the lead byte sets the length and each following byte must be 10xxxxxx. 0xE2
// shifted right by 4 is 0xE, so it needs two more bytes; code point values are not examined.
bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A stray continuation byte such as 0x80 gets length 0 and fails here; the length test keeps
    // the loop below inside the string.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Serves every record straight from the fuzz bytes: each call copies the next
// slice of input over the whole record, terminators or not.
class BytesFactory final : public IPluginFactory3 {
 public:
  BytesFactory(const uint8_t* data, std::size_t size) : data_(data), size_(size) {
    // The first byte picks generation 1 to 3 (byte 4 gives 1 + 4 % 3 = 2) and the second a class
    // count of 0 to 7. Empty input means generation 3 with no classes.
    generation_ = size_ > 0 ? 1 + data_[pos_++] % 3 : 3;
    count_ = size_ > pos_ ? data_[pos_++] % 8 : 0;
  }
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    // The generation decides which factory interfaces are admitted, and so which kind of class
    // record a caller can ask for.
    const bool known = FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
                       FUnknownPrivate::iidEqual(iid, IPluginFactory::iid) ||
                       (generation_ >= 2 && FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid)) ||
                       (generation_ >= 3 && FUnknownPrivate::iidEqual(iid, IPluginFactory3::iid));
    *obj = known ? static_cast<IPluginFactory3*>(this) : nullptr;
    return known ? kResultOk : kNoInterface;
  }
  // The counts are constants, so releasing a reference never destroys the object; its scope alone
  // ends its life.
  uint32 PLUGIN_API addRef() override { return 2; }
  uint32 PLUGIN_API release() override { return 1; }  // lives on the fuzzer's stack

  tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override { return take(info); }
  int32 PLUGIN_API countClasses() override { return count_; }
  // The index is ignored: records follow the order of calls, so asking twice for one class gives
  // different bytes.
  tresult PLUGIN_API getClassInfo(int32, PClassInfo* info) override { return take(info); }
  tresult PLUGIN_API getClassInfo2(int32, PClassInfo2* info) override { return take(info); }
  tresult PLUGIN_API getClassInfoUnicode(int32, PClassInfoW* info) override { return take(info); }
  tresult PLUGIN_API createInstance(FIDString, FIDString, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  tresult PLUGIN_API setHostContext(FUnknown*) override { return kResultOk; }

  int generation() const { return generation_; }

 private:
  template <class Record>
  tresult take(Record* record) {
    // Zeroed first because the input may run out inside a record. With 10 bytes left, those 10 are
    // copied, the rest stays zero and the call succeeds; the next call fails.
    std::memset(static_cast<void*>(record), 0, sizeof(Record));
    if (pos_ >= size_) return kResultFalse;
    const std::size_t n = std::min(sizeof(Record), size_ - pos_);
    std::memcpy(static_cast<void*>(record), data_ + pos_, n);
    pos_ += n;
    return kResultOk;
  }

  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int generation_ = 3;
  int32 count_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Declared before the factory that points to it, so it is destroyed after it.
  BytesFactory raw(data, size);
  const Vst3Factory factory(IPtr<IPluginFactory>(static_cast<IPluginFactory*>(&raw)));
  const int generation = raw.generation();

  const Vst3FactoryInfo info = factory.info();
  // Equality is allowed because a field without a terminator may fill its whole array.
  check(info.vendor.size() <= PFactoryInfo::kNameSize && info.url.size() <= PFactoryInfo::kURLSize &&
        info.email.size() <= PFactoryInfo::kEmailSize);

  for (const Vst3ClassInfo& c : factory.classInfos()) {
    check(c.category.size() <= PClassInfo::kCategorySize);
    check(c.subCategoriesString().size() <= PClassInfo2::kSubCategoriesSize);
    for (const std::string& part : c.subCategories) check(!part.empty() && part.find('|') == std::string::npos);
    if (generation == 3) {
      // Converted from UTF-16: always valid UTF-8, at most 3 bytes per unit.
      for (const std::string* s : {&c.name, &c.vendor, &c.version, &c.sdkVersion})
        check(validUtf8(*s) && s->size() <= 3 * PClassInfoW::kVendorSize);
    } else {
      check(c.name.size() <= PClassInfo::kNameSize && c.vendor.size() <= PClassInfo2::kVendorSize &&
            c.version.size() <= PClassInfo2::kVersionSize);
    }
  }

  // The first factory has already used up input, so a new one replays the same bytes from the
  // start.
  BytesFactory again(data, size);
  const Vst3Factory second(IPtr<IPluginFactory>(static_cast<IPluginFactory*>(&again)));
  for (const PluginDescriptor& d : vst3Descriptors(second, "/fuzz/Module.vst3")) {
    check(d.format == "vst3" && d.path == "/fuzz/Module.vst3" && d.hasEditor && d.arch == "native");
    check(d.category == "instrument" || d.category == "analyzer" || d.category == "effect" || d.category == "other");
    // The has_value test must come first, since the second half dereferences the parsed id.
    check(vst3UidFromString(d.uid).has_value() && d.uid == vst3UidToString(*vst3UidFromString(d.uid)));
  }
  return 0;
}
