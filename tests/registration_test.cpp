// Registration through the module's PluginDataEntryFunction and our host's callback, and the
// same procedure built with an allocator that runs out.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "minihost/host.h"
#include "registration/register_variants.h"
#include "tests/host_test.h"

namespace spallow {
namespace {

using minihost::Callback;
using minihost::Host;
using minihost::RegistrationCall;
using Names = std::vector<std::string>;

constexpr char kNameKey[] = "$$$/KX/Effect/Name/Spallow=Spallow";
constexpr char kCategoryKey[] =
    "$$$/Vantrel/FiltersAndEffects/Category/NoiseAndGrain=Noise & Grain";

// Counts what is allocated and freed, and fails the allocation after `budget` others.
struct Heap {
  int budget = -1;  // negative: no limit
  int allocations = 0;
  ptrdiff_t liveBytes = 0;
};

template <class T>
struct BudgetAllocator {
  using value_type = T;
  Heap* heap;
  explicit BudgetAllocator(Heap* h) : heap(h) {}
  template <class U>
  BudgetAllocator(const BudgetAllocator<U>& other) : heap(other.heap) {}
  T* allocate(size_t n) {
    if (heap->budget == 0) throw std::bad_alloc();
    if (heap->budget > 0) --heap->budget;
    ++heap->allocations;
    heap->liveBytes += static_cast<ptrdiff_t>(n * sizeof(T));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    heap->liveBytes -= static_cast<ptrdiff_t>(n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const BudgetAllocator<U>& other) const {
    return heap == other.heap;
  }
};

Heap g_heap;

int32_t RegisterOnBudget(void* hostRef, PluginDataCallback callback) {
  return registration::RegisterVariants(hostRef, callback, BudgetAllocator<char>(&g_heap));
}

// The first record, the second, or neither refused, reported by the module and by the same
// procedure on a counted heap, which must hold nothing once it returns.
TEST(Registration, ReportsBothVariantsUntilTheHostRefusesOne) {
  struct Case {
    const char* what;
    int refused;  // which call the host refuses; -1: none
    int32_t code;
    size_t calls;
  };
  const Case kCases[] = {
      {"both accepted", -1, kErrNone, 2}, {"first refused", 0, 5, 1}, {"second refused", 1, -7, 2}};
  for (const Case& c : kCases) {
    for (const bool counted : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.what << (counted ? ", counted heap" : ", module"));
      Host host(SPALLOW_MODULE_PATH);
      if (c.refused >= 0) host.Fail(Callback::Registration, c.code, c.refused);
      g_heap = Heap{};
      EXPECT_EQ(counted ? host.RegisterThrough(&RegisterOnBudget) : host.Register(), c.code);
      const std::vector<RegistrationCall> calls = host.CallsOf<RegistrationCall>();
      ASSERT_EQ(calls.size(), c.calls);
      const char* const kMatch[] = {"TLVK Spallow2", "TLVK Spallow"};
      const char* const kEntry[] = {"main_new", "FilterMain"};
      for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].hostRef, &host);
        EXPECT_EQ(calls[i].nameKey, kNameKey);
        EXPECT_EQ(calls[i].matchName, kMatch[i]);
        EXPECT_EQ(calls[i].categoryKey, kCategoryKey);
        EXPECT_EQ(calls[i].entryPointName, kEntry[i]);
        EXPECT_EQ(calls[i].kind, 0x65464B54u);
        EXPECT_EQ(calls[i].thirteen, 13);
        EXPECT_EQ(calls[i].eighteen, 18);
        EXPECT_EQ(calls[i].reserved, 0u);
      }
      EXPECT_EQ(host.registered().size(), c.refused < 0 ? 2u : static_cast<size_t>(c.refused));
      if (counted) {
        EXPECT_GT(g_heap.allocations, 0);
        EXPECT_EQ(g_heap.liveBytes, 0);
      }
      EXPECT_EQ(host.errors(), Names{});
    }
  }
}

// The host finds each variant's entry point by the name its record gives.
TEST(Registration, NamesTheExportedEntryPoints) {
  Host host(SPALLOW_MODULE_PATH);
  ASSERT_EQ(host.Register(), kErrNone);
  ASSERT_EQ(host.registered().size(), 2u);
  EXPECT_EQ(host.module().EntryPoint(host.registered()[0].entryPointName), host.module().mainNew());
  EXPECT_EQ(host.module().EntryPoint(host.registered()[1].entryPointName),
            host.module().filterMain());
}

// Whichever allocation fails, nothing is reported, 4 comes back and nothing stays allocated.
TEST(Registration, MemoryRunningOutWhileBuildingReportsNothing) {
  g_heap = Heap{};
  {
    Host host(SPALLOW_MODULE_PATH);
    ASSERT_EQ(host.RegisterThrough(&RegisterOnBudget), kErrNone);
  }
  const int needed = g_heap.allocations;
  ASSERT_GT(needed, 1);
  for (int budget = 0; budget < needed; ++budget) {
    SCOPED_TRACE(::testing::Message()
                 << "allocation " << budget + 1 << " of " << needed << " fails");
    Host host(SPALLOW_MODULE_PATH);
    g_heap = Heap{budget};
    EXPECT_EQ(host.RegisterThrough(&RegisterOnBudget), kErrAllocFailed);
    EXPECT_EQ(host.CallNames(), Names{});
    EXPECT_EQ(g_heap.liveBytes, 0);
    EXPECT_EQ(host.errors(), Names{});
  }
}

}  // namespace
}  // namespace spallow
