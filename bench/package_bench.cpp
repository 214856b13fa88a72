// The package and catalog formats at their limits:
// - inspecting a worst-case package: 2 MiB at most, every entry at its size
//   limit and deflated at level 9 (a manifest of 256 KiB, 16 personas of
//   64 KiB, an avatar of 512 KiB: 1.8 MiB to inflate), with the peak of the
//   heap bytes live during one inspection;
// - verifying a signed envelope whose catalog holds 5,000 entries and 5,000
//   revocations (two signatures, the strict reader over about 4 MiB, the
//   schema of every element).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "mirbex/package/assistant.hpp"
#include "mirbex/package/catalog.hpp"
#include "mirbex/package/testing/catalog_documents.hpp"
#include "mirbex/package/testing/support.hpp"

// Heap accounting of this program: the bytes live now and their peak.
namespace {
// Atomic because operator new and delete may be called from any thread of the program.
std::atomic<std::size_t> heap_live{0};
std::atomic<std::size_t> heap_peak{0};
// Room in front of each block for its size. It is 16 bytes, more than a 64-bit size_t needs, so
// that the pointer handed out keeps the 16-byte alignment malloc gives on common 64-bit platforms.
constexpr std::size_t kHeapHeader = 16;

// Stores the requested size in the header and returns the address behind it. Only the requested
// bytes are counted, not the header.
void* counted_alloc(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeapHeader));
  if (!block) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  // fetch_add returns the old value, so the size is added again: 1,000 bytes live and a request of
  // 200 give 1,200.
  const std::size_t now = heap_live.fetch_add(size) + size;
  std::size_t peak = heap_peak.load();
  // A failed exchange reloads `peak`, so the loop ends either when this thread has stored its
  // value or when another has recorded one at least as high.
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return block + kHeapHeader;
}

void counted_free(void* p) {
  // Deleting a null pointer is legal and has no header to read.
  if (!p) return;
  auto* block = static_cast<unsigned char*>(p) - kHeapHeader;
  heap_live.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}
}  // namespace

// These replace the global operators for the whole program. They belong together: a block from
// counted_alloc has to be released through counted_free, since its real start lies 16 bytes
// earlier.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The size the compiler passes is not needed, as the header holds it.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {
using namespace mirbex::package;
using namespace mirbex::package::testing;

// Printable text that deflate cannot shrink much.
std::string noisy_text(std::size_t size, unsigned seed) {
  // A fixed seed yields the same text in every run, which keeps the archive and its timings
  // comparable.
  std::mt19937 rng(seed);
  std::string out(size, ' ');
  // Picks from 90 characters, '!' to 'z'. That is about 6.5 bits of information in each 8-bit
  // byte, so deflate can save only about a fifth.
  for (auto& c : out) c = static_cast<char>('!' + rng() % 90);
  return out;
}

std::string worst_case_package() {
  std::string manifest =
      R"({"schemaVersion":1,"kind":"assistant","id":"worst","version":"1.0.0","name":{"en":"Worst"},)"
      R"("author":{"id":"acme","name":"Acme"}})";
  // Spaces after the JSON value are legal, so the manifest reaches its limit exactly and still
  // parses. The text above must stay shorter than the limit, or the unsigned subtraction wraps.
  manifest.append(kManifestMaxBytes - manifest.size(), ' ');
  std::vector<RawZipEntry> entries{deflated("manifest.json", manifest),
                                   stored("personas/", "", 040755u << 16)};
  const char* locales[] = {"aa", "ab", "ac", "ad", "ae", "af", "ag", "ah",
                           "ai", "aj", "ak", "al", "am", "an", "ao", "ap"};
  unsigned seed = 1;
  // Each persona gets its own seed, so no two texts are equal.
  for (const char* locale : locales)
    entries.push_back(
        deflated(std::string("personas/") + locale + ".md", noisy_text(kPersonaMaxBytes, seed++)));
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end at the first one.
  std::string avatar("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x04\0\0\0\x04\0", 24);
  avatar += noisy_text(kAvatarMaxBytes - avatar.size(), 99);
  entries.push_back(deflated("avatar.png", avatar));
  auto archive = raw_zip(entries);
  if (archive.size() > kPackageMaxBytes) throw std::runtime_error("worst-case package is over the limit");
  return archive;
}

void BM_InspectWorstCasePackage(benchmark::State& state) {
  const auto archive = worst_case_package();
  // Checked once before timing, so that a quick refusal is not measured as an inspection.
  if (!inspect_assistant_package(archive)) throw std::runtime_error("worst-case package refused");
  for (auto _ : state) {
    // Bytes already live, the archive among them, form the base. With 3 MiB live before and a peak
    // of 10 MiB, the inspection is charged 7 MiB.
    const std::size_t base = heap_live.load();
    heap_peak.store(base);
    auto package = inspect_assistant_package(archive);
    benchmark::DoNotOptimize(package);
    // Overwritten in each iteration, so the reported peak is that of the last one.
    state.counters["peak_heap_MiB"] = static_cast<double>(heap_peak.load() - base) / (1024.0 * 1024.0);
  }
  state.counters["archive_KiB"] = static_cast<double>(archive.size()) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.size()));
}
BENCHMARK(BM_InspectWorstCasePackage)->Unit(benchmark::kMillisecond);

void BM_VerifyEnvelope5000(benchmark::State& state) {
  const auto root = TestKey::generate();
  const auto signer = TestKey::generate();
  CatalogFields fields;
  // Drops any preset entries, so the catalog holds exactly the 5,000 added here.
  fields.entries.clear();
  for (int i = 0; i < 5000; ++i) fields.entries.push_back(entry_json("item-" + std::to_string(i)));
  for (int i = 0; i < 5000; ++i)
    fields.revoked.push_back(revocation_json("gone-" + std::to_string(i), "1.2.3"));
  // The chain to verify: the root key signs the certificate made for the signer, the signer signs
  // the catalog, and the trust root lists the root key.
  const auto cert = make_jws(root, "vqj-market-cert+jws", to_jcs(cert_json({}, signer)));
  const auto catalog = make_jws(signer, "vqj-market-catalog+jws", to_jcs(catalog_json(fields)));
  const auto envelope = envelope_text(cert, catalog);
  const auto trust_root = trust_root_text({&root});
  if (!verify_envelope(envelope, trust_root, std::nullopt, 2000))
    throw std::runtime_error("envelope refused");
  for (auto _ : state) {
    // The envelope and trust root are already live here, so the peak covers only what verification
    // allocates, the accepted result included.
    const std::size_t base = heap_live.load();
    heap_peak.store(base);
    auto accepted = verify_envelope(envelope, trust_root, std::nullopt, 2000);
    benchmark::DoNotOptimize(accepted);
    state.counters["peak_heap_MiB"] = static_cast<double>(heap_peak.load() - base) / (1024.0 * 1024.0);
  }
  state.counters["envelope_MiB"] = static_cast<double>(envelope.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_VerifyEnvelope5000)->Unit(benchmark::kMillisecond);

}  // namespace
