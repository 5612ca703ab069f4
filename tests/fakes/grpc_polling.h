#pragma once

// The fakes' gRPC servers share the test's process with the clients under test. gRPC's default
// poller keeps one epoll set for the whole process, so the servers' threads would also read the
// clients' connections, which in the device's process nothing reads between calls: a connection
// closed while idle would be seen at once here and only at the next call there, and a handshake
// would move on here while there it waits for a reader. With gRPC's "poll" poller each call and
// watcher reads only its own channel's connections, as in the device. Call before anything of
// gRPC is made in the process; false when that is too late.
bool pollGrpcConnectionsOnlyForTheirCalls();
