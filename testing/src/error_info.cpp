/*
 * Takes the thread's pending COM error object and copies its fields into plain values.
 * GetErrorInfo also clears the pending object, so a second call reports nothing until a new error
 * is set.
 */
#include "testing/error_info.h"

#include "platform/oleauto.h"

namespace sorv::testing {

namespace {
// Consumes the string. SysStringLen keeps embedded zeros, and a null BSTR becomes an empty string.
std::u16string Take(BSTR text) {
  std::u16string result = text ? std::u16string(text, SysStringLen(text)) : std::u16string();
  SysFreeString(text);
  return result;
}
}  // namespace

TakenErrorInfo TakeErrorInfo() {
  TakenErrorInfo taken;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return taken;
  taken.present = true;
  info->GetGUID(&taken.guid);
  BSTR text = nullptr;
  if (SUCCEEDED(info->GetSource(&text))) taken.source = Take(text);
  text = nullptr;
  if (SUCCEEDED(info->GetDescription(&text))) taken.description = Take(text);
  text = nullptr;
  if (SUCCEEDED(info->GetHelpFile(&text))) taken.helpFile = Take(text);
  info->GetHelpContext(&taken.helpContext);
  info->Release();
  return taken;
}

}  // namespace sorv::testing
