/*
 * Reads the counters of a multi-file array found by dynamic_cast; a null array or failed read
 * yields a default record.
 */
#include "zss_statistics_impl.h"

#include "multi_file_array.h"

namespace sorv::zss::server {

ZssStatisticsRecord StatisticsOf(CPhysicalByteArray* array) noexcept {
  ZssStatisticsRecord record;
  if (auto* files = dynamic_cast<CMultiFileArray*>(array)) {
    if (FAILED(files->GetStatistics(&record))) record = ZssStatisticsRecord();
  }
  return record;
}

}  // namespace sorv::zss::server
