// The makers of the sources built on top of DataSourceBase.
//
// The framework holds no combined and no time-marks source class yet: no
// Mixed source is made (a channel's Mixed request falls back to its Sweeps
// or Continuous source) and recorders offer no time-marks source.
#include "model/source_factories.h"

namespace sorv::model {

DataSourceBase* CreateCombinedDataSource(DataChannelBase*, bool, DataSourceBase*, DataSourceBase*) {
  return nullptr;
}

DataSourceBase* CreateTimemarksDataSource(DataChannelBase*, const OLECHAR*) { return nullptr; }

}  // namespace sorv::model
