// The BER codec in one include: element buffers, stream I/O over client sockets, the
// decoder (ber_scanf and its primitives) and the encoder (ber_printf and its
// primitives).
#pragma once

#include "ber/ber_buffer.h"
#include "ber/ber_decode.h"
#include "ber/ber_encode.h"
#include "ber/ber_stream.h"
#include "ber/octet_string.h"
