#include <fstream>
#include <iterator>

#include "tools/webrtc-e2e/picture_source.h"

namespace fernlight::e2e {
namespace {

class recorded final : public PictureSource {
 public:
  explicit recorded(std::vector<std::vector<std::uint8_t>> units) : units_(std::move(units)) {}
  base::Result<std::vector<std::uint8_t>> Next() override {
    auto& u = units_[next_];
    next_ = (next_ + 1) % units_.size();
    return u;
  }
  // Key frames come every second in the recording; a request waits for the next.
  void RequestKeyframe() override {}

 private:
  std::vector<std::vector<std::uint8_t>> units_;
  std::size_t next_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<PictureSource>> RecordedSource(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Fail(base::NewError("cannot open " + path));
  std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::vector<std::uint8_t>> units;
  for (std::size_t at = 0; at + 4 <= all.size();) {
    const std::size_t n =
        (std::size_t(all[at]) << 24) | (std::size_t(all[at + 1]) << 16) | (std::size_t(all[at + 2]) << 8) | all[at + 3];
    at += 4;
    if (n == 0 || n > all.size() - at) return base::Fail(base::NewError("broken recording " + path));
    units.emplace_back(all.begin() + long(at), all.begin() + long(at + n));
    at += n;
  }
  if (units.empty()) return base::Fail(base::NewError("empty recording " + path));
  return std::unique_ptr<PictureSource>(new recorded(std::move(units)));
}

}  // namespace fernlight::e2e
