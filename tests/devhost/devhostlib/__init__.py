"""The stand-in Proxmox VE host used by tarnvik's tests (see ../README.md)."""
