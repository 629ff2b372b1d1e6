"""What the end-to-end tests share: the built programs, free loopback ports,
a mosquitto broker, the Modbus peers, vedasim, pseudo-terminal pairs and the
readers of vedahost's output. Each helper stops what it starts."""
