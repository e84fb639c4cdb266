"""Attribution algorithms for particular PyTorch model families."""
