import sys


def greet(name, greeting="Hello"):
    print(f"{greeting}, {name}")


def main(argv):
    if len(argv) < 2:
        print("usage: greet NAME...", file=sys.stderr)
        return 2
    for name in argv[1:]:
        greet(name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
