#pragma once

#include <QList>
#include <QString>

// Whether a kind of network link is up: an interface whose name contains a part ("eth", "wlan")
// is running and has an address. The list is read afresh at every question.
class VNetworkProbe
{
public:
    struct Interface
    {
        QString name;
        bool running = false;
        int addressCount = 0;
    };

    static QList<Interface> interfaces();
    static bool anyConnected(const QList<Interface> &interfaces, const QString &namePart);
};
