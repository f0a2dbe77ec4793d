// One sibling library of the split stand-in: it only has to be there, found by
// its name, for the client library that needs it to load.
extern "C" __attribute__((visibility("default"))) int FAKE_OCI_SIBLING() { return 1; }
