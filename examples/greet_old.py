import sys


def greet(name):
    print("Hello, " + name)


def main(argv):
    for name in argv[1:]:
        greet(name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
