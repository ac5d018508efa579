// The SIM device relay: opens /dev/tav<N>, writes the bytes queued for the
// card in paced chunks with the command-header hold and the PPS rewrite,
// repeats an unanswered default PPS request, and batches the card's bytes
// for the uplink.
#pragma once

#include <cstdint>

#include "link/cli.h"

// Opens the slot's device and creates its record; nullptr when it cannot.
Uart *uart_create(int index);
void uart_callback(void *uart, int events, int fd);
void handle_uart_write(Uart *uart);
void write_data(Uart *uart);
void pps_no_response(Uart *uart);
uint8_t pps_filter(Cli *cli, uint8_t byte);
void uart_input(Uart *uart, const uint8_t *data, int len);
// Appends to the uplink batch; length, or -1 when it would pass 480 bytes.
int SimQueueInput(Cli *cli, const uint8_t *data, int len);
void sim_queue_byte(Cli *cli, uint8_t byte);
void uart_dump(int id, const uint8_t *data, int len, const char *label);
