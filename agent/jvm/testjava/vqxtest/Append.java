package vqxtest;

import java.io.FileWriter;
import java.io.IOException;

// Appends its argument as one line to the file named by vqxtest.out.
public class Append {
  static synchronized void write(String text) throws IOException {
    try (FileWriter out = new FileWriter(System.getProperty("vqxtest.out"), true)) {
      out.write(text);
    }
  }

  public static void main(String[] args) throws IOException {
    write(args[0] + "\n");
  }
}
