// The split stand-in uses its siblings at load time, as the real client does,
// so that a copy without them fails to load rather than failing later.
extern "C" int zv_fake_oci_core_ready();
extern "C" int zv_fake_oci_nnz_ready();

// Exported, so that the calls stay in the library.
extern "C" __attribute__((visibility("default"))) int zv_fake_oci_siblings_ready() {
  return zv_fake_oci_core_ready() + zv_fake_oci_nnz_ready();
}

namespace {
[[gnu::constructor]] void need_siblings() { (void)zv_fake_oci_siblings_ready(); }
}  // namespace
