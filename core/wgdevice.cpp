#include "wgdevice.h"

#include <cerrno>

// Stand-in until the device layer lands: no WireGuard here.
namespace qelmor::wg {

int wg_add_device(const char*) {
    return -EOPNOTSUPP;
}
int wg_set_device(wg_device*) {
    return -ENODEV;
}
int wg_get_device(wg_device** device, const char*) {
    *device = nullptr;
    return -ENODEV;
}
void wg_free_device(wg_device*) {}
int wg_del_device(const char*) {
    return -ENODEV;
}

} // namespace qelmor::wg
