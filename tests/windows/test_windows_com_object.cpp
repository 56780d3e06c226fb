// ComObject: what a COM caller relies on of every object the shell and the engine double make.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "WebView2.h"
#include "platform/windows/com_object.h"

MERVO_COM_IID(ICoreWebView2Deferral);
MERVO_COM_IID(ICoreWebView2ContentLoadingEventHandler);

namespace mervo::platform::windows {
namespace {

// Two unrelated interfaces, so the object has two vtable pointers and two IUnknown paths.
class Both final
    : public ComObject<ICoreWebView2Deferral, ICoreWebView2ContentLoadingEventHandler> {
 public:
  explicit Both(int* released) : released_(released) {}
  HRESULT STDMETHODCALLTYPE Complete() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) override {
    return S_FALSE;
  }

 private:
  void last_released() override { ++*released_; }
  int* released_;
};

TEST(ComObject, AnswersEachListedInterfaceAndOneIUnknown) {
  int released = 0;
  auto* object = new Both(&released);
  ICoreWebView2Deferral* deferral = object;

  IUnknown* unknown_a = nullptr;
  IUnknown* unknown_b = nullptr;
  ASSERT_EQ(deferral->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown_a)), S_OK);
  ICoreWebView2ContentLoadingEventHandler* handler = nullptr;
  ASSERT_EQ(deferral->QueryInterface(IID_ICoreWebView2ContentLoadingEventHandler,
                                     reinterpret_cast<void**>(&handler)),
            S_OK);
  ASSERT_EQ(handler->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown_b)), S_OK);
  // COM identity: IUnknown is the same pointer whichever interface it was asked through.
  EXPECT_EQ(unknown_a, unknown_b);
  EXPECT_EQ(handler->Invoke(nullptr, nullptr), S_FALSE);

  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(deferral->QueryInterface(IID_IStream, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(deferral->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  // One maker's reference and three from the queries.
  EXPECT_EQ(unknown_a->Release(), 3u);
  EXPECT_EQ(unknown_b->Release(), 2u);
  EXPECT_EQ(handler->Release(), 1u);
  EXPECT_EQ(released, 0);
  EXPECT_EQ(deferral->Release(), 0u);
  EXPECT_EQ(released, 1);
}

TEST(ComObject, CountsReferencesFromManyThreadsAndReleasesOnce) {
  int released = 0;
  auto* object = new Both(&released);
  ICoreWebView2Deferral* deferral = object;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([deferral] {
      for (int i = 0; i < kRounds; ++i) {
        deferral->AddRef();
        deferral->Release();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(released, 0);
  EXPECT_EQ(deferral->Release(), 0u);
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace mervo::platform::windows
