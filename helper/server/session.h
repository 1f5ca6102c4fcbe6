#pragma once

#include <cstdint>

// Serves one panel connection from the upgrade to the close; always closes the socket.
void HandleClient(int socket, std::uint64_t acceptTime);
