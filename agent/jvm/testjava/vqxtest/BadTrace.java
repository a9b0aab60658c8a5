package vqxtest;

import java.io.PrintWriter;

// Throws an exception whose stack trace cannot be printed.
public class BadTrace {
  static class Unprintable extends RuntimeException {
    Unprintable() {
      super("unprintable");
    }

    @Override
    public void printStackTrace(PrintWriter out) {
      throw new UnsupportedOperationException("no stack trace here");
    }
  }

  public static void main(String[] args) {
    throw new Unprintable();
  }
}
