#include "internal/win/com_windows.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/thread.h"

namespace fltest {

// A COM interface of the test's own, on an object that counts its references.
struct IFake : public IUnknown {
  virtual int STDMETHODCALLTYPE Value() = 0;
};

}  // namespace fltest

__CRT_UUID_DECL(fltest::IFake, 0x6d1b7c3e, 0x2f4a, 0x4e8b, 0x9c, 0x11, 0x5a, 0x7e, 0x30, 0x42, 0xb8, 0x9d)

namespace fernlight::win {
namespace {

class fakeObject final : public fltest::IFake {
 public:
  explicit fakeObject(int* alive) : alive_(alive) { ++*alive_; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(fltest::IFake)) {
      *out = static_cast<fltest::IFake*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) {
      --*alive_;
      delete this;
    }
    return n;
  }
  int STDMETHODCALLTYPE Value() override { return 42; }
  ULONG refs() const { return refs_; }

 private:
  ~fakeObject() = default;
  int* alive_;
  ULONG refs_ = 1;
};

TEST(ComPtr, CountsReferences) {
  int alive = 0;
  auto* raw = new fakeObject(&alive);
  {
    auto a = ComPtr<fltest::IFake>::Adopt(raw);  // the reference new made
    EXPECT_EQ(raw->refs(), 1u);
    ComPtr<fltest::IFake> b(raw);  // one of its own
    EXPECT_EQ(raw->refs(), 2u);
    ComPtr<fltest::IFake> c = b;
    EXPECT_EQ(raw->refs(), 3u);
    ComPtr<fltest::IFake> d = std::move(c);
    EXPECT_FALSE(c);
    EXPECT_EQ(raw->refs(), 3u);
    EXPECT_EQ(d->Value(), 42);
    c = d;
    EXPECT_EQ(raw->refs(), 4u);
    c = c;  // NOLINT: a self-assignment keeps its reference
    EXPECT_EQ(raw->refs(), 4u);
    c = nullptr;
    EXPECT_EQ(raw->refs(), 3u);
    fltest::IFake* detached = d.Detach();
    EXPECT_EQ(raw->refs(), 3u);
    detached->Release();
    b.Reset();
    EXPECT_EQ(raw->refs(), 1u);
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
}

TEST(ComPtr, PutAndQueryInterface) {
  int alive = 0;
  ComPtr<fltest::IFake> fake;
  auto* first = new fakeObject(&alive);
  *fake.Put() = first;
  *fake.Put() = new fakeObject(&alive);  // the first goes
  EXPECT_EQ(alive, 1);

  auto unknown = fake.As<IUnknown>();
  ASSERT_TRUE(unknown) << unknown.error().Text();
  auto again = unknown->As<fltest::IFake>();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get(), fake.Get());
  EXPECT_EQ(static_cast<fakeObject*>(fake.Get())->refs(), 3u);

  auto stream = fake.As<IStream>();
  ASSERT_FALSE(stream);
  const auto* h = stream.error().As<HResultError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Code(), E_NOINTERFACE);
  EXPECT_TRUE(stream.error().Text().starts_with("QueryInterface: ")) << stream.error().Text();

  auto none = ComPtr<fltest::IFake>().As<IUnknown>();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().As<HResultError>()->Code(), E_POINTER);
}

TEST(ComPtr, SystemObject) {
  ComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
  auto seq = stream.As<ISequentialStream>();
  ASSERT_TRUE(seq) << seq.error().Text();
  ULONG n = 0;
  EXPECT_EQ((*seq)->Write("abc", 3, &n), S_OK);
  EXPECT_EQ(n, 3u);
  STATSTG st{};
  ASSERT_EQ(stream->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, 3u);
}

// Enters and leaves only what is asked, as CoInitializeEx counts it.
HRESULT probe(DWORD coinit) {
  const HRESULT hr = CoInitializeEx(nullptr, coinit);
  if (SUCCEEDED(hr)) CoUninitialize();
  return hr;
}

// Runs f on a thread of its own, which starts outside any apartment.
void onNewThread(const std::function<void()>& f) { base::Thread("com test", f).Join(); }

TEST(ComApartment, EntersAndLeaves) {
  onNewThread([] {
    {
      auto a = ComApartment::Enter(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      ASSERT_TRUE(a) << a.error().Text();
      EXPECT_TRUE(a->Uninitialises());
      EXPECT_EQ(probe(COINIT_APARTMENTTHREADED), S_FALSE);
      EXPECT_EQ(probe(COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
      {
        auto nested = ComApartment::Enter(COINIT_APARTMENTTHREADED);
        ASSERT_TRUE(nested);
        EXPECT_TRUE(nested->Uninitialises());  // S_FALSE is counted too
      }
      EXPECT_EQ(probe(COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
      ComApartment moved(std::move(*a));
      EXPECT_TRUE(moved.Uninitialises());
      EXPECT_FALSE(a->Uninitialises());
    }
    // Out again: any model may be entered.
    EXPECT_EQ(probe(COINIT_MULTITHREADED), S_OK);
  });
}

TEST(ComApartment, LeavesAnotherModelAlone) {
  onNewThread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
      auto a = ComApartment::Enter(COINIT_APARTMENTTHREADED);
      ASSERT_TRUE(a) << a.error().Text();
      EXPECT_FALSE(a->Uninitialises());
      // COM works in the thread's own apartment.
      ComPtr<IStream> stream;
      EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
    }
    EXPECT_EQ(probe(COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);  // still in the MTA
    CoUninitialize();
    EXPECT_EQ(probe(COINIT_APARTMENTTHREADED), S_OK);
  });
}

}  // namespace
}  // namespace fernlight::win
