#pragma once
// Whether a server's reply refuses a login because it already has as many connections
// as it takes (vsftpd max_per_ip and pure-ftpd -C answer 421 at the greeting, proftpd
// MaxConnectionsPerHost 530 to USER), as against refused credentials.

#include <string>

bool IsConnectionLimitRefusal(const std::string& reply);
