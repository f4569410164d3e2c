// A library that loads like a reader library but lacks CreateIRecording.
extern "C" __attribute__((visibility("default"))) int TestReaderBare() { return 1; }
