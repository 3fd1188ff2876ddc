// The stream servers of home replication that the peer links hand streams to are
// defined beside their features: the devices stream in federation.cc, the home view in
// mirror.cc and the home files in homesync.cc.
