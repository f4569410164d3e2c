// A library with one plain C export and no COM entry points: what the tests
// load by bare name beside the module that asks for it.
extern "C" __attribute__((visibility("default"))) const char* PlatformTestSiblingName() {
  return "platform_testsibling";
}
