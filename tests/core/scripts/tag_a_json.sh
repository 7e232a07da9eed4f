# Prints a JSON object that gives tag "a" the value given after --value.
printf '{"a":"%s"}' "$2"
