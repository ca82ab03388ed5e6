/* Compiled as C: the boundary header is usable from a C host, offsets proven there as well. */
#include "host/host_records.h"

int spallow_host_records_c_size(void) {
  return (int)sizeof(ParamRecord);
}
