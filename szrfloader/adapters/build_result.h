// The answer of a property whose first call runs a lazy build (the
// framework's BuildRecorders / BuildChannels): a build that failed keeps its
// failure, under the object lock, for the call that ran it.
#pragma once

#include <utility>

#include "platform/atl.h"

namespace sorv::adapters {

// The framework's answer hr with *out, unless a failure is pending: then
// that failure with error info (reported by object) and no *out. The
// pending failure is taken (set back to S_OK). Call it under the lock the
// build ran under, in the call that asked for the build.
template <class Itf, class Object>
HRESULT AnswerAfterBuild(const Object& object, HRESULT hr, HRESULT& pending, Itf** out) {
  const HRESULT failure = std::exchange(pending, S_OK);
  if (FAILED(hr) || SUCCEEDED(failure)) return hr;
  if (out && *out) {
    (*out)->Release();
    *out = nullptr;
  }
  return object.ReportError(failure);
}

}  // namespace sorv::adapters
