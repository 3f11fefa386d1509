// The five calls of the device layer and the choice of backend: the kernel's WireGuard where the
// kernel has it, else the userspace implementation; a device served by our own userspace process
// is always driven over its socket.

#include "wgbackend.h"

#include <sodium.h>

#include <cerrno>

namespace qelmor::wg {

using namespace detail;

namespace {

void wipePeer(wg_peer* peer) {
    sodium_memzero(peer->preshared_key, sizeof peer->preshared_key);
}

} // namespace

int wg_add_device(const char* name) {
    if (!validName(name))
        return -EINVAL;
    const int r = kernel::addDevice(name);
    if (r != -EOPNOTSUPP)
        return r; // created in the kernel, exists already, or failed for another reason
    return userspace::addDevice(name);
}

int wg_set_device(wg_device* device) {
    if (!device || !validName(device->name))
        return -EINVAL;
    bool handled = false;
    const int r = userspace::setDevice(device, &handled);
    return handled ? r : kernel::setDevice(device);
}

int wg_get_device(wg_device** device, const char* name) {
    if (!device)
        return -EINVAL;
    *device = nullptr;
    if (!validName(name))
        return -EINVAL;
    bool handled = false;
    const int r = userspace::getDevice(device, name, &handled);
    return handled ? r : kernel::getDevice(device, name);
}

void wg_free_device(wg_device* device) {
    if (!device)
        return;
    for (wg_peer* peer = device->first_peer; peer;) {
        for (wg_allowedip* ip = peer->first_allowedip; ip;) {
            wg_allowedip* next = ip->next_allowedip;
            delete ip;
            ip = next;
        }
        wg_peer* next = peer->next_peer;
        wipePeer(peer);
        delete peer;
        peer = next;
    }
    sodium_memzero(device->private_key, sizeof device->private_key);
    delete device;
}

int wg_del_device(const char* name) {
    if (!validName(name))
        return -EINVAL;
    Fd pidfd(userspace::detach(name));
    const int r = kernel::deleteLink(name);
    if (r == 0 && pidfd.valid())
        userspace::finish(pidfd.get(), name);
    return r;
}

} // namespace qelmor::wg
