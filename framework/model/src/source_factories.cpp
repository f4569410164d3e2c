// The makers of the sources built on top of DataSourceBase.
#include "model/source_factories.h"

#include "model/channels.h"
#include "model/data_source_combiner.h"
#include "model/data_source_timemarks.h"

namespace sorv::model {

// Each maker creates its source as a child of the given channel and returns it as a base pointer,
// passing on a null from creation; the combining one also hands over its two input sources before
// returning.
DataSourceBase* CreateCombinedDataSource(DataChannelBase* channel, bool abaMode, DataSourceBase* sweeps,
                                         DataSourceBase* continuous) {
  // The cast gives both arms of the conditional one pointer type.
  DataSourceCombinerBase* combined =
      abaMode ? static_cast<DataSourceCombinerBase*>(ParentChildImpl<DataSourceCombinerABABase, DataChannelBase>::Create(channel))
              : ParentChildImpl<DataSourceCombinerBase, DataChannelBase>::Create(channel);
  if (combined) combined->SetSources(sweeps, continuous);
  return combined;
}

DataSourceBase* CreateTimemarksDataSource(DataChannelBase* channel, const OLECHAR* name) {
  return ParentChildImpl<DataSourceTimemarksBase, DataChannelBase>::Create(channel, name);
}

}  // namespace sorv::model
