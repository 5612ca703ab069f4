#include "v_network_probe.h"

#include <QNetworkInterface>

QList<VNetworkProbe::Interface> VNetworkProbe::interfaces()
{
    QList<Interface> result;
    for (const QNetworkInterface &platform : QNetworkInterface::allInterfaces()) {
        Interface interface;
        interface.name = platform.humanReadableName();
        interface.running = platform.flags().testFlag(QNetworkInterface::IsRunning);
        interface.addressCount = platform.addressEntries().size();
        result << interface;
    }
    return result;
}

bool VNetworkProbe::anyConnected(const QList<Interface> &interfaces, const QString &namePart)
{
    for (const Interface &interface : interfaces) {
        if (interface.running && interface.name.contains(namePart) && interface.addressCount > 0)
            return true;
    }
    return false;
}
